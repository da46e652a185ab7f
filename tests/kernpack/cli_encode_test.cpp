// command-line encode tests
