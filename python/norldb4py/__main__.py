"""`python -m norldb4py`: the norldb command."""

from .cli import main

raise SystemExit(main())
