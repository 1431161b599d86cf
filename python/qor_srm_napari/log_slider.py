"""A slider for Q that moves in ratios, beside a box that shows and takes its exact value."""

import math

from magicgui.widgets import FloatSpinBox, Slider
from magicgui.widgets.bases import ValuedContainerWidget


def ratio_steps(low: float, high: float) -> list[float]:
    """1, 1.25, 1.5, 1.75, 2, 2.5, ... from low to high: four steps per doubling, each a round
    number, since Q acts by ratios (a fourfold Q gives some five to ten times the regions)."""
    steps = []
    octave = 2.0 ** math.floor(math.log2(low))
    while octave <= high:
        steps += [octave * fraction for fraction in (1, 1.25, 1.5, 1.75) if low <= octave * fraction <= high]
        octave *= 2
    return steps


class LogSlider(ValuedContainerWidget[float]):
    """Its value is the box's: the slider sets it to its step, typing sets any value in the
    box's range and moves the slider to the nearest step."""

    def __init__(self, value: float = 32.0, *, min: float = 0.5, max: float = 4096.0,
                 limit: float = 1e6, **kwargs):
        self._steps = ratio_steps(min, max)
        self._slider = Slider(min=0, max=len(self._steps) - 1, readout=False)
        self._box = FloatSpinBox(min=0.01, max=limit, step=1)
        kwargs.setdefault("labels", False)
        super().__init__(widgets=[self._slider, self._box], layout="horizontal", **kwargs)
        self.margins = (0, 0, 0, 0)
        self._slider.changed.connect(self._slid)
        self._box.changed.connect(self._typed)
        self.value = value

    def get_value(self) -> float:
        return self._box.value

    def set_value(self, value: float) -> None:
        self._box.value = value

    def _nearest_step(self, value: float) -> int:
        return min(range(len(self._steps)), key=lambda i: abs(math.log(self._steps[i] / value)))

    def _slid(self, position: int) -> None:
        if position != self._nearest_step(self._box.value):
            self._box.value = self._steps[position]

    def _typed(self, value: float) -> None:
        with self._slider.changed.blocked():
            self._slider.value = self._nearest_step(value)
        self.changed.emit(value)
