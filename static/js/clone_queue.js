// The approval queue and the web-search requests of the clone page.
