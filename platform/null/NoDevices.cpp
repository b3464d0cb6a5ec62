// An audio platform with no devices: the system object lists none, no unit can
// be created, and no platform string exists. It lets the plug-in load in a host
// and behave as on a machine without input devices.
#include "platform/audio/CoreAudio.h"

extern "C" {

// Answers each call with a fixed result and keeps no state, so the order of calls doesn't matter.
// The device list is the one query that succeeds: its size is zero bytes, which a caller reads as
// an empty list and not as a failure. Units are refused at each step, from the component search to
// rendering.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outSize) {
    if (address == nullptr || outSize == nullptr) return kAudio_ParamError;
    if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyDevices) {
        *outSize = 0;
        return noErr;
    }
    // Also reached for the system object with another selector; outSize is then left unwritten.
    return kAudioHardwareBadObjectError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32, const void*, UInt32* ioSize, void*) {
    // The data pointer isn't checked, because nothing is ever written through it.
    if (address == nullptr || ioSize == nullptr) return kAudio_ParamError;
    if (object == kAudioObjectSystemObject && address->mSelector == kAudioHardwarePropertyDevices) {
        *ioSize = 0;
        return noErr;
    }
    return kAudioHardwareBadObjectError;
}

CFIndex CFStringGetLength(CFStringRef) { return 0; }
// Negative even for length 0, so a caller must test it before sizing a buffer.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex, CFStringEncoding) { return kCFNotFound; }
// Leaves the buffer untouched, without even a terminator.
Boolean CFStringGetCString(CFStringRef, char*, CFIndex, CFStringEncoding) { return 0; }
void CFRelease(CFTypeRef) {}

AudioComponent AudioComponentFindNext(AudioComponent, const AudioComponentDescription*) {
    return nullptr;
}
OSStatus AudioComponentInstanceNew(AudioComponent, AudioComponentInstance* outInstance) {
    // Cleared so that a caller's handle is null after the failure, not indeterminate.
    if (outInstance != nullptr) *outInstance = nullptr;
    return kAudioHardwareUnspecifiedError;
}
// No instance is ever handed out, so there is none to free.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance) { return kAudio_ParamError; }
OSStatus AudioUnitSetProperty(AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement,
                              const void*, UInt32) {
    return kAudio_ParamError;
}
OSStatus AudioUnitGetProperty(AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement,
                              void*, UInt32*) {
    return kAudio_ParamError;
}
OSStatus AudioUnitInitialize(AudioUnit) { return kAudio_ParamError; }
OSStatus AudioUnitUninitialize(AudioUnit) { return kAudio_ParamError; }
OSStatus AudioOutputUnitStart(AudioUnit) { return kAudio_ParamError; }
OSStatus AudioOutputUnitStop(AudioUnit) { return kAudio_ParamError; }
OSStatus AudioUnitRender(AudioUnit, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32,
                         UInt32, AudioBufferList*) {
    // The buffer list is left as it came, so it holds no captured audio.
    return kAudio_ParamError;
}

}  // extern "C"
