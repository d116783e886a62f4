#pragma once
// Fills every registry (modules, config adapters, commands, Quarnfile directives,
// global options) from the explicit list of each package. Called once, first thing.
void RegisterAll();
