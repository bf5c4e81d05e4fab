// Interface of the host's product-feature library (ProductAdaptMgr).
#pragma once

#include <cstdint>
#include <string>

namespace ProductAdapt {

class ProductFeature {
public:
    static const ProductFeature& GetInstance();
    // 0 when the answer is known (supported set accordingly); 1 when the
    // features file exists but names the feature with no valid value.
    std::int32_t GetSupportFeature(const std::string& name, bool& supported) const;

private:
    ProductFeature() = default;
};

}  // namespace ProductAdapt
