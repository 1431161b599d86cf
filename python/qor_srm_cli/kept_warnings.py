"""The warnings of each file, kept for its report line."""

import contextlib
import threading
import warnings

_kept_here = threading.local()
_hooking = threading.Lock()


def _keep_or_show(message, category, filename, lineno, file=None, line=None):
    kept = getattr(_kept_here, "kept", None)
    if kept is None:
        _keep_or_show.elsewhere(message, category, filename, lineno, file, line)
    else:
        kept.setdefault((category, filename, lineno), " ".join(str(message).split()))


@contextlib.contextmanager
def warnings_kept(kept: dict):
    """Within the block, warnings raised on this thread go to kept, keyed by where they are
    raised, so that each is kept once with its first text (the time points of a file raise
    it again with their own numbers), and every file keeps its own (UserWarnings are always
    raised, where the default filter would raise them once a run).  catch_warnings would
    swap the filters and the hook of the whole process under the other threads segmenting
    their files; this hook stays set and passes other threads' warnings on."""
    with _hooking:
        if warnings.showwarning is not _keep_or_show:
            _keep_or_show.elsewhere = warnings.showwarning
            warnings.showwarning = _keep_or_show
        if not warnings.filters or warnings.filters[0][:3] != ("always", None, UserWarning):
            warnings.simplefilter("always", UserWarning)
    _kept_here.kept = kept
    try:
        yield
    finally:
        _kept_here.kept = None
