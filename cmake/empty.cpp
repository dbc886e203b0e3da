// A layer without sources of its own yet.
