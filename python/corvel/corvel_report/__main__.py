from corvel.corvel_report import main
raise SystemExit(main())
