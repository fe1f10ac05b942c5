#ifndef OSTREL_GST_OSTRELSRC_H
#define OSTREL_GST_OSTRELSRC_H

// ostrelsrc: a live GStreamer source that outputs one image part of an Ostrel camera, or of a
// stream it receives (property endpoint: tcp://..., shm://PATH). Each buffer wraps the part's
// bytes without a copy and keeps its image (or received message) alive until GStreamer frees it;
// the image's metadata JSON travels with it as the custom meta kOstrelImageMeta.

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define OSTREL_TYPE_SRC (ostrel_src_get_type())
G_DECLARE_FINAL_TYPE(OstrelSrc, ostrel_src, OSTREL, SRC, GstPushSrc)

G_END_DECLS

/// The name of the custom meta (GstCustomMeta) on every buffer of ostrelsrc; its structure holds
/// the image's metadata JSON text in the string field kOstrelImageMetaJson.
inline constexpr const char* kOstrelImageMeta = "OstrelImageMeta";
inline constexpr const char* kOstrelImageMetaJson = "json";

/// Registers kOstrelImageMeta; called once, when the plug-in is loaded.
void ostrelRegisterImageMeta();

#endif // OSTREL_GST_OSTRELSRC_H
