# The six attributes that the digest reads, in the order in which it feeds
# them (src/hash.cpp walks the same six in the same order). hash_diff()
# compares them in this order, and a value's other attributes are the ones
# that it reports only with `ignored = TRUE`.
hashed_attribute_names <- c("names", "class", "row.names", "levels", "dim", "dimnames")

# The types that hash() accepts; any other raises hash()'s own error.
hashed_types <- c("NULL", "symbol", "logical", "integer", "double", "character", "list", "raw")
