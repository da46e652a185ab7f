// encoder tests
