from qelto_tools.cli import main

raise SystemExit(main())
