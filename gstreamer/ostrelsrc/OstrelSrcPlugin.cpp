// The GStreamer plug-in "ostrel" (libgstostrel.so): registers the element ostrelsrc and the
// custom meta that carries each image's metadata JSON.

#include "OstrelSrc.h"

#include <gst/gst.h>

#define PACKAGE OSTREL_GST_PACKAGE

namespace {

gboolean initPlugin(GstPlugin* plugin) {
    ostrelRegisterImageMeta();
    return gst_element_register(plugin, "ostrelsrc", GST_RANK_NONE, OSTREL_TYPE_SRC);
}

} // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, ostrel,
                  "Ostrel cameras as GStreamer sources", initPlugin, OSTREL_GST_VERSION,
                  GST_LICENSE_UNKNOWN, OSTREL_GST_PACKAGE, "Ostrel SDK")
