import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { App } from "./App";
import { set_transport } from "./lib/bridge";

afterEach(() => {
  cleanup();
  set_transport(undefined);
});

it("shows the product name and the tracking state read over the bridge", async () => {
  set_transport({ invoke: async (command) => command === "get_tracking_status", listen: async () => () => {} });
  render(<App />);
  expect(screen.getByRole("heading", { name: "Kelvara Time" })).toBeTruthy();
  expect(await screen.findByText("Tracking is on.")).toBeTruthy();
});

it("shows the bridge's failure text", async () => {
  set_transport(null);
  render(<App />);
  expect((await screen.findByRole("alert")).textContent).toBe("The Kelvara Time bridge is not available.");
});
