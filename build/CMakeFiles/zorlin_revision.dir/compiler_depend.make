# Empty custom commands generated dependencies file for zorlin_revision.
# This may be replaced when dependencies are built.
