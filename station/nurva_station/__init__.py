"""A production station on the NURVA library: every slot programs the units put on it,
gives each its own serial number and keeps a record of every unit."""

__version__ = "0.1.0"
