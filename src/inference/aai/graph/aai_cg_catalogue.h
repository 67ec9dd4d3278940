// The operator table of a new graph: the rows of the operators of this library, then the rows
// that other operator libraries registered. Internal to the graph.
#pragma once

#include "inference/aai/graph/aai_cg_core.h"

namespace aai_graph {

// Fills all AAI_OP_TYPE_COUNT rows of `rows`; rows without an operator stay empty.
void FillOperatorTable(aai_op_entry* rows);

// Takes the registered row of `type` into a graph's table, for rows registered after the graph
// was created.
void FillRegisteredRow(aai_op_entry* rows, int32_t type);

}  // namespace aai_graph
