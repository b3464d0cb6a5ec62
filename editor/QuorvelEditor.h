// The plug-in's own editor view inside the host's window.
#pragma once

class Quorvel;

// Every operation is safe whether or not the view is open. The widget toolkit
// that builds the view is not part of this build yet: open() builds nothing and
// answers false, so hosts fall back to their generic parameter controls.
class QuorvelEditor {
public:
    explicit QuorvelEditor(Quorvel& plugin) : plugin(plugin) {}
    bool open(void* parent);
    void close();
    void idle();
    // Posts an update of every control to the main thread; a no-op while closed.
    void refresh();

private:
    [[maybe_unused]] Quorvel& plugin;
};
