#pragma once

// The list of QelImage elements (see QelListDeclare.h). The list holds one reference on every
// image in it; NULL elements are allowed and sort last. Images sort by width, then height, and
// are equal when they share a texture or their pixels match exactly (which reads them back
// from the GL).
//
// Its JSON form holds each image's in-process form ({"pointer": address}), which is valid only
// in this process while the list holds the image. Across processes a list travels in its
// interprocess form, each image rendered into a published surface:
// [null, {"ioSurface": id, "pixelsWide": w, "pixelsHigh": h, "scaleFactor": s}, ...].
// QelList_QelImage_makeFromJson reads both forms (each element as QelImage_makeFromJson does).

#include "type/QelImage.h"
#include "type/list/QelListDeclare.h"

QEL_LIST_DECLARE(QelImage)
QEL_LIST_DECLARE_COMPARISONS(QelImage)

QEL_C_BEGIN

// A new JSON array (the caller's) of each element's interprocess form, in order: a JSON null
// for a NULL element and for an image that could not be published (logged). NULL and empty
// lists give an empty array. The list is not changed.
struct json_object *QelList_QelImage_getInterprocessJson(QelList_QelImage list);
// That array as compact JSON text, which the caller frees.
char *QelList_QelImage_getInterprocessString(QelList_QelImage list);

QEL_C_END
