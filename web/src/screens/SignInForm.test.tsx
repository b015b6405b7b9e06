import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { sign_in_or_sign_up } from "../lib/sync/account";
import { SignInForm } from "./SignInForm";

vi.mock("../lib/sync/account", async (original) => ({
  ...(await original<typeof import("../lib/sync/account")>()),
  sign_in_or_sign_up: vi.fn(),
}));
const request = vi.mocked(sign_in_or_sign_up);

beforeEach(() => {
  request.mockReset();
});
afterEach(cleanup);

function form() {
  const onSignedIn = vi.fn();
  render(<SignInForm apiUrl="http://127.0.0.1:3000" onSignedIn={onSignedIn} />);
  const email = screen.getByLabelText("Email") as HTMLInputElement;
  const password = screen.getByLabelText(/^Password/) as HTMLInputElement;
  const type = (e: string, p: string) => {
    fireEvent.change(email, { target: { value: e } });
    fireEvent.change(password, { target: { value: p } });
  };
  const submit = () => fireEvent.submit(email.closest("form")!);
  return { onSignedIn, email, password, type, submit };
}

it.each([
  ["", "secret", "Enter the email address you use for Kelvara Time."],
  ["ann@example.com", "", "Enter your password."],
  ["ann@localhost", "secret", "That does not look like an email address."],
])("stops %j / %j before sending", (email, password, text) => {
  const f = form();
  f.type(email, password);
  f.submit();
  expect(screen.getByRole("alert").textContent).toBe(text);
  expect(request).not.toHaveBeenCalled();
});

it("keeps the web view's own e-mail check on", () => {
  const f = form();
  expect(f.email.type).toBe("email");
  expect(f.email.closest("form")!.noValidate).toBe(false);
  expect(f.email.autocomplete).toBe("username");
});

it("changes title, button, password label and autocomplete with the mode; switching clears the error and keeps the fields", async () => {
  const f = form();
  fireEvent.click(screen.getByRole("button", { name: "I do not have an account yet" }));
  expect(screen.getByText("Create an account")).toBeTruthy();
  expect(screen.getByText("Password · at least 8 characters")).toBeTruthy();
  expect(f.password.autocomplete).toBe("new-password");
  f.type("ann@example.com", "1234567");
  fireEvent.click(screen.getByRole("button", { name: "Create account" }));
  expect(screen.getByRole("alert").textContent).toBe("Passwords need at least 8 characters. Yours has 7.");

  fireEvent.click(screen.getByRole("button", { name: "I already have an account" }));
  expect(screen.queryByRole("alert")).toBeNull();
  expect([f.email.value, f.password.value]).toEqual(["ann@example.com", "1234567"]);
  expect(f.password.autocomplete).toBe("current-password");
  request.mockResolvedValue({ token: "t", account: null });
  f.submit();
  await vi.waitFor(() => expect(f.onSignedIn).toHaveBeenCalledWith("t", null));
  expect(request).toHaveBeenCalledWith("http://127.0.0.1:3000", "ann@example.com", "1234567", "sign-in");
});

it("locks the form while a request runs; a refusal keeps the password, a success empties it and reports once", async () => {
  const f = form();
  let answer!: { resolve: (v: never) => void; reject: (e: Error) => void };
  request.mockImplementation(() => new Promise((resolve, reject) => (answer = { resolve, reject })));
  f.type("ann@example.com", "hunter22");
  f.submit();
  const submitButton = await screen.findByRole("button", { name: "Signing in…" });
  expect([submitButton, f.email, f.password].every((el) => (el as HTMLButtonElement).disabled)).toBe(true);
  expect((screen.getByRole("button", { name: "I do not have an account yet" }) as HTMLButtonElement).disabled).toBe(true);

  answer.reject(new Error("That email and password do not match. Check both, or create an account."));
  expect((await screen.findByRole("alert")).textContent).toBe(
    "That email and password do not match. Check both, or create an account.",
  );
  expect(f.password.value).toBe("hunter22");
  expect(f.onSignedIn).not.toHaveBeenCalled();

  f.submit();
  await screen.findByRole("button", { name: "Signing in…" });
  answer.resolve({ token: "tok", account: { email: "ann@example.com", timezone: "UTC" } } as never);
  await vi.waitFor(() => expect(f.onSignedIn).toHaveBeenCalledTimes(1));
  expect(f.password.value).toBe("");
  expect(f.email.value).toBe("ann@example.com");
  expect(screen.queryByRole("alert")).toBeNull();
});
