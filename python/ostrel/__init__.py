"""Package skeleton: the native extension lives in `native._lib`."""
