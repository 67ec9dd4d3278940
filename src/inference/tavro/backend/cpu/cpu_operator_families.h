#pragma once

// Registrations of the detection, index, sequence, generator and plug-in operator families of
// the CPU backend, each defined in its family's own file.

namespace Tavro {

void registerRandomUniformCreator();
void registerPluginCreators();
void registerDetectionOutputCreator();
void registerProposalCreators();
void registerBoxSuppressionCreators();
void registerIndexOpCreators();
void registerSequenceOpCreators();

}  // namespace Tavro
