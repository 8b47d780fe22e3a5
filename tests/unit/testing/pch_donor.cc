// Empty: this program exists to precompile the headers the unit tests share.
