#ifndef OSTREL_SDK_H
#define OSTREL_SDK_H

/// \file
/// Umbrella header: every public header of Ostrel SDK v1.

#include <Ostrel/SDK/Camera.h>
#include <Ostrel/SDK/CameraParameter.h>
#include <Ostrel/SDK/Export.h>
#include <Ostrel/SDK/Image.h>
#include <Ostrel/SDK/ImageDataAllocator.h>
#include <Ostrel/SDK/ImageMetadata.h>
#include <Ostrel/SDK/Object.h>
#include <Ostrel/SDK/PixelFormat.h>
#include <Ostrel/SDK/Plugin.h>
#include <Ostrel/SDK/PluginLogger.h>

#endif // OSTREL_SDK_H
