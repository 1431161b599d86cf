"""The address of a Dask scheduler, checked before anything starts."""

import argparse
import socket


class NoScheduler(Exception):
    """The Dask scheduler named by --scheduler cannot be reached; the message says why."""


def scheduler_address(text: str) -> str:
    """'local', or an address that Dask can parse: a misspelt one fails before anything starts."""
    if text == "local":
        return text
    from distributed.comm import parse_address, parse_host_port
    from distributed.comm.registry import get_backend

    try:
        scheme, location = parse_address(text)
        get_backend(scheme)
        if scheme in ("tcp", "tls") and not 0 < parse_host_port(location)[1] < 65536:
            raise ValueError("the port is not in 1-65535")
    except ValueError as error:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a scheduler address ({error}): expected tcp://HOST:PORT or local"
        ) from None
    return text


def reach(address: str) -> None:
    """Raises NoScheduler at once where Dask's Client would go on retrying a refused
    connection or an unknown host for its whole connect timeout (30 s unless configured)."""
    import dask.config
    import dask.utils
    from distributed.comm import parse_address, parse_host_port

    scheme, location = parse_address(address)
    if scheme not in ("tcp", "tls"):
        return
    timeout = dask.utils.parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), default="seconds")
    try:
        socket.create_connection(parse_host_port(location), timeout=timeout).close()
        return
    except TimeoutError:
        cause = f"no answer within {timeout:g} s"
    except OSError as error:
        cause = error.strerror or str(error)
    raise NoScheduler(f"cannot reach the Dask scheduler at {address}: {cause[:1].lower()}{cause[1:]}")
