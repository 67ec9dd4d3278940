// The business source that every usage-statistics event carries: what the host application says
// about itself. Any thread.

#pragma once

#include <string>

namespace bellis {

// Fixed at its first use; empty unless SetBizSrc came first.
const std::string& GetBizSrc();
// The source text the host supplied (from the business information of Engine::SetBizInfo).
void SetBizSrc(std::string source);

}  // namespace bellis
