#!/bin/sh
# Stands in for the C preprocessor that windres calls: the version scripts use
# no directives, so the last argument (the script) is passed through as it is.
for arg; do file=$arg; done
exec cat "$file"
