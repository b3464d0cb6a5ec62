#include "editor/QuorvelEditor.h"

bool QuorvelEditor::open(void* /*parent*/) { return false; }
void QuorvelEditor::close() {}
void QuorvelEditor::idle() {}
void QuorvelEditor::refresh() {}
