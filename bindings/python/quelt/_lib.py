"""The loaded library, shared by every module: quelt.lib."""

from ._library import load

lib = load()
