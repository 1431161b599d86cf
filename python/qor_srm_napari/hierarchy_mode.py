"""The widget's hierarchy mode: Segment computes the layer's hierarchy of regions once
(qor_srm.hierarchy, on the worker thread), and the regions slider then cuts it at once, on
every move, without computing anything again."""

import dataclasses

import numpy as np
from magicgui.widgets import CheckBox, Container, Slider

import qor_srm

from .plan import each_part

# The slider's value before a hierarchy is computed: a count a photo's objects come near.
FIRST_REGIONS = 20


@dataclasses.dataclass(frozen=True)
class Trees:
    """What a run in hierarchy mode gives the main thread: one tree per part (time point)."""

    trees: tuple = ()
    error: str | None = None
    warnings: tuple[str, ...] = ()


def hierarchy_job(job):
    """Runs on the worker thread, as the widget's segment_job does, yielding after each part;
    returns Trees."""
    trees, said, error = yield from each_part(
        job, lambda image, mask: qor_srm.hierarchy(image, mask=mask, **job.settings))
    if error is not None:
        return Trees(error=error)
    return Trees(trees=tuple(trees), warnings=said)


class HierarchyMode(Container):
    """The mode's controls: a switch, and the number of regions of the cut shown.  `show`
    takes the cut's labels to the widget's Labels layer."""

    def __init__(self, show):
        switch = CheckBox(value=False, name="hierarchy", label="hierarchy", tooltip=(
            "Segment computes every scale once (qor_srm.hierarchy, whose finest regions are those "
            "of the settings above: a Q of 128 or more gives it room); the slider below then cuts it"))
        regions = Slider(value=FIRST_REGIONS, min=1, max=FIRST_REGIONS, name="regions", label="regions",
                         tracking=True, enabled=False)
        # Its controls are reached by their names: self.hierarchy, self.regions.
        super().__init__(widgets=[switch, regions], labels=True)
        self._show = show
        self._job = None
        self._trees: tuple = ()
        self.regions.changed.connect(self._cut)

    @property
    def on(self) -> bool:
        return bool(self.hierarchy.value)

    def computed(self, job, result: Trees) -> np.ndarray:
        """Keeps the trees of a finished run and returns the labels of the cut the slider
        asks for (the slider's range set to what the trees hold)."""
        self._job, self._trees = job, result.trees
        low = max(tree.n_components for tree in self._trees)
        high = max(max(tree.n_regions for tree in self._trees), low + 1)
        with self.regions.changed.blocked():
            self.regions.min, self.regions.max = max(low, 1), high
            self.regions.value = min(max(self.regions.value, self.regions.min), high)
        self.regions.enabled = True
        return self.labels()

    def labels(self) -> np.ndarray:
        """Each part's tree cut to the slider's count (as near as the tree has), the parts
        stacked as the widget stacks time points."""
        k = self.regions.value
        cuts = [tree.cut(n_regions=min(max(k, tree.n_components), tree.n_regions)).reshape(self._job.frame_shape)
                for tree in self._trees]
        return cuts[0] if self._job.time_axis is None else np.concatenate(cuts, axis=self._job.time_axis)

    def forget(self) -> None:
        """The trees no longer match the layer (or the settings): the slider waits for a run."""
        self._job, self._trees = None, ()
        self.regions.enabled = False

    def _cut(self) -> None:
        if self._trees:
            self._show(self._job, self.labels())
