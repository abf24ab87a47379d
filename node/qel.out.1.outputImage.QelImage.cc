// The published-output node class of the composition: stands for the published output
// outputImage. The composition hands the image on itself; the node does nothing.
//
// Ports:
//   outputImage  qelInputData qelType:QelImage qelDetails:{}
//                qelInputEvent qelDetails:{"data":"outputImage"}
//   gather       qelInputEvent qelDetails:{}

#include "node/QelNodeClasses.h"

QEL_C_BEGIN

const char *const qel_out_1_outputImage_QelImage__moduleDetails = "{}";

void qel_out_1_outputImage_QelImage__nodeEvent(QelImage, bool, bool) {}

QEL_C_END
