"""python -m qor_srm_cli: the qor-srm command."""

import sys

# Run through the package, not as __main__: the functions that go to Dask workers are then
# sent by name, not pickled by value with the module's globals, locks among them.
from qor_srm_cli import main

sys.exit(main())
