#pragma once

// Registrations of the detection, index, sequence, generator and plug-in operator families of
// the CPU backend, each defined in its family's own file. Each is called once, from the CPU
// backend's registration, before any session exists.

namespace Tavro {

void registerRandomUniformCreator();
void registerPluginCreators();
void registerDetectionOutputCreator();
void registerProposalCreators();
void registerBoxSuppressionCreators();
void registerIndexOpCreators();
void registerSequenceOpCreators();

}  // namespace Tavro
