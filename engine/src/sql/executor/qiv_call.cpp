// The one entry from SQL into the Qiv decision functions. Until the decision component is part
// of the engine, every call answers Null; its arguments already arrive prepared.
#include "sql/executor/function_call.h"

namespace quorvel {

Value call_qiv_function(std::string_view /*name*/, const QivArguments& /*args*/) { return Value::null(); }

}  // namespace quorvel
