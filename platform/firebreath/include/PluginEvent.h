// Events that a plug-in window sends to the plug-in.
#pragma once

namespace FB {

class PluginEvent {
public:
    virtual ~PluginEvent() = default;

    template <class T>
    bool validType() const {
        return dynamic_cast<const T*>(this) != nullptr;
    }
    template <class T>
    T* get() {
        return dynamic_cast<T*>(this);
    }
};

class MouseButtonEvent : public PluginEvent {
public:
    enum MouseButton { MouseButton_Left, MouseButton_Middle, MouseButton_Right };
    MouseButtonEvent(MouseButton button, int x, int y) : m_Btn(button), m_x(x), m_y(y) {}
    MouseButton m_Btn;
    int m_x;
    int m_y;
};

class MouseDownEvent : public MouseButtonEvent {
public:
    using MouseButtonEvent::MouseButtonEvent;
};

class MouseUpEvent : public MouseButtonEvent {
public:
    using MouseButtonEvent::MouseButtonEvent;
};

class MouseMoveEvent : public PluginEvent {
public:
    MouseMoveEvent(int x, int y) : m_x(x), m_y(y) {}
    int m_x;
    int m_y;
};

// The plug-in window was given to the plug-in, or is about to be taken away.
class AttachedEvent : public PluginEvent {};
class DetachedEvent : public PluginEvent {};

}  // namespace FB
