// A test-only value family that lets Qarvi programs make GRAPH and IMAGE values, which no built-in of
// this build makes outside a form: the MAP {"Kind": "GuiFactory"} answers Graph(id, type, maxPoints) and
// Image(formId, controlId, source, scaleMode), each creating the value through its C interface.
#ifndef QARVI_TESTS_GUI_SUPPORT_GUI_FACTORY_H
#define QARVI_TESTS_GUI_SUPPORT_GUI_FACTORY_H

namespace guitest {

// Registers the factory family once (later calls do nothing); fails the test when it cannot.
void register_gui_factory();

}  // namespace guitest

#endif
