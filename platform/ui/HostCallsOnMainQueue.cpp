// Calls into the host posted to the main queue (see ui::callHost): the Mac
// bundle's, where hosts may touch AppKit when the plug-in calls them.
#include <utility>

#include "platform/ui/MainQueue.h"

namespace ui {

void callHost(MainQueue::Task call) {
    mainQueue().post(std::move(call));
}

}  // namespace ui
