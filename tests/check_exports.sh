#!/usr/bin/env bash
# Tests that the plug-in's shared object exports exactly its two entry points.
set -eu
module=$1
exported=$(nm -D --defined-only "$module" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="VSTPluginMain main_macho "
if [ "$exported" != "$expected" ]; then
  echo "exported symbols: '$exported'"
  echo "expected:         '$expected'"
  exit 1
fi
echo "exports: $exported"
