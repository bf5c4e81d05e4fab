// Product features from <home>'s product_features.ini, read at every query so
// that an edited file takes effect without restarting the host.
#include "ProductAdaptMgr.h"

#include <string>

#include "FeatureRules.h"

namespace ProductAdapt {

using namespace rules;

const ProductFeature& ProductFeature::GetInstance() {
    static const ProductFeature instance;
    return instance;
}

std::int32_t ProductFeature::GetSupportFeature(const std::string& name, bool& supported) const {
    try {
        std::string content;
        const ReadResult read = ReadFeaturesFile(content);
        return Answer(read, content, name, supported);
    } catch (...) {
        // A failed allocation, for one, ends here, with the out-parameter still set.
        supported = false;
        return kNoValidValue;
    }
}

}  // namespace ProductAdapt
