"""Murn's background service."""
