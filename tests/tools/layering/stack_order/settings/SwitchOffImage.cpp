#include "settings/PictureFile.h"
#include "pipeline/JpegCodec.h"
