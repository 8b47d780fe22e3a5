# Empty dependencies file for zorlin_util.
# This may be replaced when dependencies are built.
