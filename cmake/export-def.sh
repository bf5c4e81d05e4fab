#!/bin/sh
# export-def.sh NM OUT.def OBJECT...
# Writes the export list of a stand-in DLL: every function its own objects
# define outside the compiler's shared (COMDAT) sections. The interface
# classes of src/platform/ carry no export marks, and exporting everything
# would also hand out the inline copies of standard-library code each object
# holds, which then clash with the users' own copies of that code.
set -eu
nm="$1"
out="$2"
shift 2
{
  echo "EXPORTS"
  for object in "$@"; do
    "$nm" -f sysv --defined-only --extern-only "$object"
  done | awk -F'|' '{
      name = $1; type = $3; section = $7
      gsub(/[[:space:]]/, "", name); gsub(/[[:space:]]/, "", type); gsub(/[[:space:]]/, "", section)
      if (type == "T" && section == ".text") print "    " name
    }' | LC_ALL=C sort -u
} > "$out.tmp"
mv "$out.tmp" "$out"
