import { Component, type ErrorInfo, type ReactNode } from "react";
import { error_text } from "../lib/page/ui_message";
import { page_log, describe_error_redacted } from "../lib/sync/server";

interface Props {
  /** the screen's name as the tabs show it */
  name: string;
  children: ReactNode;
}

interface State {
  failure: string | null;
}

/**
 * Keeps a fault while drawing one screen inside that screen: it shows what went
 * wrong there, and the tabs, the footer and the other screens go on working.
 * The root gives each tab its own boundary, so opening the tab again retries.
 */
export class ScreenBoundary extends Component<Props, State> {
  state: State = { failure: null };

  static getDerivedStateFromError(error: unknown): State {
    return { failure: error_text(error) || "unknown error" };
  }

  componentDidCatch(error: unknown, _info: ErrorInfo): void {
    page_log.error(`screen fault: ${describe_error_redacted(error)}`);
  }

  render(): ReactNode {
    if (this.state.failure === null) return this.props.children;
    return (
      <div className="screen">
        <p className="msg msg--error" role="alert">
          {`The ${this.props.name} screen could not be shown: ${this.state.failure}. Everything else keeps working; open another tab and come back to try again.`}
        </p>
      </div>
    );
  }
}
