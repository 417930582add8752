"""Native extension package."""
