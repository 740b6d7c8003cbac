import { useLayoutEffect, useRef } from "react";

// The value of the latest commit, for callbacks and effects that read it when
// they run instead of being made anew each time it changes. It is set after
// the commit, not during render (a render that is thrown away never shows).
export function useLatest<T>(value: T) {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}
