#include "JpegCodec.h"
#include <jpeglib.h>
