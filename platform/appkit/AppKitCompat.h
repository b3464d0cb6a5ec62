// The few AppKit names that Apple's SDK and GNUstep 0.29 spell differently.
// The renderer uses Apple's current names; under GNUstep they map onto the
// older names that GNUstep declares, which have the same values.
#pragma once

#ifdef GNUSTEP
// A rounded push button: NSBezelStyleRounded (NSBezelStylePush in the newest
// SDKs) on a Mac, NSRoundedBezelStyle in GNUstep; 1 in both.
#define NSBezelStyleRounded NSRoundedBezelStyle
// The mouse-up event type, NSEventTypeLeftMouseUp since macOS 10.12.
#define NSEventTypeLeftMouseUp NSLeftMouseUp
#endif
