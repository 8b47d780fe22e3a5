file(REMOVE_RECURSE
  "libzorlin_util.a"
)
