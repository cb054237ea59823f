"""Process-wide interrupt state shared by the native modules of the package."""
