#pragma once
// The playout output. Devices of kind "renderer": every screen, as a frameless full-screen
// window named after the screen ("Screen 1: HDMI-1"), and every V4L2 video output device
// ("card name (/dev/videoN)"). DeviceSet picks one; ObjectStart shows the source there (with
// its sound on the default audio output when the machine has one); ObjectClose ends it.
// ObjectStart fails with a message when no device is chosen or the device cannot be opened.
//
// Properties are stored as given; "rate-control", "output.10bit" and "bmd.new_api" are
// accepted for the callers that set them (a screen or V4L2 output paces itself by its source
// and shows 8 bits).
//
// Threads: DeviceGetCount, DeviceGetByIndex, ObjectStart and ObjectClose act on screens and
// windows and belong to the user-interface thread.

#include "sdk/MPlatform.h"

#include <memory>

class MRenderer : public IMObject, public IMProps, public IMDevice {};

std::shared_ptr<MRenderer> MRendererCreate();
