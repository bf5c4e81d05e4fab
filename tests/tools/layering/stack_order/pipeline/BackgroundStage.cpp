#include "pipeline/JpegCodec.h"
#include "settings/PictureFile.h"
