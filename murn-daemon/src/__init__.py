"""Murn's background service."""

from . import bytecode

bytecode.install()
