// The audio platform operations that the capture engine calls, declared by us
// with the platform's own names, types and numbers so that coreaudio/ reads as
// code for the real platform. Each binary links exactly one implementation of
// these functions: platform/pulse (libpulse) in Quorvel.so, tests/fakes in the
// unit tests, the system's frameworks (and platform/apple for our own two) in
// the Mac bundle. Where Apple's SDK is there, its headers declare them
// instead of ours, so that a Mac compiles the engine against the real API;
// the layouts the system fills are checked against ours below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Packs four characters big-endian, first character in the most significant byte.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) |
           (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

#if defined(__APPLE__) && __has_include(<CoreAudio/CoreAudio.h>)

#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#else

using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using SInt16 = std::int16_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using Float64 = double;
using Boolean = unsigned char;
using OSStatus = std::int32_t;
using OSType = std::uint32_t;

// ---- Statuses -------------------------------------------------------------
constexpr OSStatus noErr = 0;
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCC("what"));
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCC("stop"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCC("!obj"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCC("who?"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCC("!dev"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCC("nope"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(fourCC("!dat"));
// Another process has the device to itself (hog mode).
constexpr OSStatus kAudioDevicePermissionsError = OSStatus(fourCC("!hog"));
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;

// ---- Hardware abstraction layer: objects and properties -------------------
using AudioObjectID = UInt32;
using AudioDeviceID = AudioObjectID;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = fourCC("inpt");
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput = fourCC("outp");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCC("dev#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCC("slay");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCC("uid ");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCC("lnam");
// A UInt32, non-zero while the device is there; it changes (and its
// listeners are called) when the device goes away.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCC("livn");
// The device stopped its I/O for a reason other than a stop it was asked for;
// only its listeners are told (the value means nothing).
constexpr AudioObjectPropertySelector kAudioDevicePropertyIOStoppedAbnormally = fourCC("stpd");
// A Float64: the rate the device runs at.
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
// The device's structure changed (its streams, their formats, its channels);
// only its listeners are told.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceHasChanged = fourCC("diff");
// A pid_t: the process that has the device to itself (hog mode), -1 for none.
constexpr AudioObjectPropertySelector kAudioDevicePropertyHogMode = fourCC("oink");
// An AudioValueRange: the fewest and the most frames the device's I/O buffer
// may hold, and so the most the input callback is asked for at once.
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = fourCC("fsz#");

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};

// One buffer of a buffer list. A list is variable-length: mNumberBuffers
// entries follow the count, the first at offsetof(AudioBufferList, mBuffers).
struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

extern "C" {
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier,
                                        UInt32* outSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioSize,
                                    void* outData);
}

// Called, on a thread of the platform's, after properties of `inObjectID`
// changed: the `inNumberAddresses` addresses it listens to that did.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID inObjectID,
                                                     UInt32 inNumberAddresses,
                                                     const AudioObjectPropertyAddress* inAddresses,
                                                     void* inClientData);

extern "C" {
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener,
                                        void* inClientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID,
                                           const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener,
                                           void* inClientData);
}

// ---- Platform strings -----------------------------------------------------
struct CFStringOpaque;
using CFStringRef = const CFStringOpaque*;
using CFTypeRef = const void*;
using CFIndex = long;
using CFStringEncoding = UInt32;

constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
constexpr CFIndex kCFNotFound = -1;

extern "C" {
CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
void CFRelease(CFTypeRef object);
}

// ---- Audio units ----------------------------------------------------------
struct OpaqueAudioComponent;
struct ComponentInstanceRecord;
using AudioComponent = OpaqueAudioComponent*;
using AudioComponentInstance = ComponentInstanceRecord*;
using AudioUnit = AudioComponentInstance;
using AudioUnitPropertyID = UInt32;
using AudioUnitScope = UInt32;
using AudioUnitElement = UInt32;
using AudioUnitRenderActionFlags = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

struct AudioComponentDescription {
    OSType componentType;
    OSType componentSubType;
    OSType componentManufacturer;
    UInt32 componentFlags;
    UInt32 componentFlagsMask;
};

struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};

// The timecode part of a time stamp. Never valid in what the engine is given
// (mFlags says which parts are); it is here for the layout, which the
// platform's own record has.
struct SMPTETime {
    SInt16 mSubframes;
    SInt16 mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    SInt16 mHours;
    SInt16 mMinutes;
    SInt16 mSeconds;
    SInt16 mFrames;
};

// The time of a rendered slice, in the platform's layout: the system fills it
// on a Mac and the engine hands it on to the render call. On a Mac, an input
// slice's mHostTime is when its first frame was acquired from the hardware,
// about a device buffer and the safety offset before the callback runs, not
// when it arrived. Our implementations fill mSampleTime, mHostTime and mFlags.
struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};
constexpr UInt32 kAudioTimeStampSampleTimeValid = 1;
constexpr UInt32 kAudioTimeStampHostTimeValid = 2;

using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber,
                                      UInt32 inNumberFrames, AudioBufferList* ioData);

struct AURenderCallbackStruct {
    AURenderCallback inputProc;
    void* inputProcRefCon;
};

constexpr OSType kAudioUnitType_Output = fourCC("auou");
constexpr OSType kAudioUnitSubType_HALOutput = fourCC("ahal");
constexpr OSType kAudioUnitManufacturer_Apple = fourCC("appl");

constexpr AudioFormatID kAudioFormatLinearPCM = fourCC("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 8;
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 32;

constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_ChannelMap = 2002;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;

constexpr AudioUnitScope kAudioUnitScope_Global = 0;
constexpr AudioUnitScope kAudioUnitScope_Input = 1;
constexpr AudioUnitScope kAudioUnitScope_Output = 2;

extern "C" {
AudioComponent AudioComponentFindNext(AudioComponent inComponent,
                                      const AudioComponentDescription* inDesc);
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
OSStatus AudioOutputUnitStart(AudioUnit ci);
OSStatus AudioOutputUnitStop(AudioUnit ci);
// The host clock: real-time safe, never blocks. The capture engine reads it
// in its input callback to date each block's arrival.
UInt64 AudioGetCurrentHostTime(void);
UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime);
// Real-time: called on the I/O thread from inside the input callback.
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                         const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                         UInt32 inNumberFrames, AudioBufferList* ioData);
}

#endif

// Element 0 of a property, the whole object's. The SDK names it
// kAudioObjectPropertyElementMain from macOS 12 on and
// kAudioObjectPropertyElementMaster before (deprecated since); the bundle runs
// on macOS 11 too, where neither name is usable without a diagnostic, so the
// engine uses this constant of ours with the same value.
constexpr AudioObjectPropertyElement kQVPropertyElementMain = 0;

// The layouts that the system fills and the engine reads, as Apple documents
// them; a Mac build holds the SDK's records to the same numbers.
static_assert(sizeof(AudioBuffer) == 16);
static_assert(offsetof(AudioBufferList, mBuffers) == 8);
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(sizeof(SMPTETime) == 24);
static_assert(sizeof(AudioTimeStamp) == 64);
static_assert(offsetof(AudioTimeStamp, mHostTime) == 8);
static_assert(offsetof(AudioTimeStamp, mSMPTETime) == 32);
static_assert(offsetof(AudioTimeStamp, mFlags) == 56);
static_assert(sizeof(AURenderCallbackStruct) == 16);
static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(sizeof(AudioValueRange) == 16);

// One operation of our own beside the platform's: the platform's sound server
// may be a separate process that stops answering (on Linux it is), and the
// calls above wait for it, each within a bound of seconds. Once `*flag` reads
// true, every such wait of the calling thread ends at once and its call fails
// with kAudioHardwareNotRunningError. One flag per thread; null for none. The
// control worker registers its instance's flag, so that effClose and the
// user's requests never wait for a server that does not answer. (On a Mac the
// HAL bounds its own calls to its server and offers no way to cut one short,
// so there the flag is only taken note of.)
void QVAbandonWaitsWhen(const std::atomic<bool>* flag);

// Another of our own: whether this process may record from the input devices.
// On a Mac the user grants that to each host application (System Settings ›
// Privacy & Security › Microphone), and a host without the grant records
// silence, with no error from any call above. The first four values are the
// system's authorisation statuses; the last is ours, for a host that the
// system never asks the user about: one whose Info.plist has no
// NSMicrophoneUsageDescription is not listed in System Settings, and a
// request for access there fails or stops the process. A host that has the
// grant anyway (a command-line host that records under its terminal's) reads
// as authorised. Any thread but the real-time ones; it may ask the system and
// is not for the audio paths.
constexpr UInt32 kQVCaptureAccessNotDetermined = 0;  // the user was never asked
constexpr UInt32 kQVCaptureAccessRestricted = 1;     // a policy forbids it
constexpr UInt32 kQVCaptureAccessDenied = 2;         // the user said no
constexpr UInt32 kQVCaptureAccessAuthorized = 3;
constexpr UInt32 kQVCaptureAccessNoUsageDescription = 0x100;  // no status of the system's
UInt32 QVCaptureAccess();

// And one more: asks the system to ask the user for leave to record, while
// QVCaptureAccess says kQVCaptureAccessNotDetermined. Returns at once; the
// answer shows in QVCaptureAccess once the user has given it. Asks at most
// once per process, and never for a host without a usage description (see
// above). The same threads as QVCaptureAccess.
void QVRequestCaptureAccess();
