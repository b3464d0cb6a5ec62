// Calls into the host made where they are asked for (see ui::callHost): the
// Linux plug-in's, and the unit tests'.
#include <utility>

#include "platform/ui/MainQueue.h"

namespace ui {

void callHost(MainQueue::Task call) {
    if (call) call();
}

}  // namespace ui
