from corvel.corvel_report import main

# Run as `python -m corvel.corvel_report`; importing this module (as type
# checkers and documentation tools do) runs nothing.
if __name__ == "__main__":
    raise SystemExit(main())
