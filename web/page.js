// The local page: the sign-in steps (while not linked, and from a linked page to link to another
// clinic), and a status poll every 3 s that keeps what is shown up to date without a reload.
// Plain script, no state beyond the page.
"use strict";

document.addEventListener("DOMContentLoaded", function () {
  var token = document.querySelector('meta[name="csrf"]').getAttribute("content");
  var drawnLinked = document.body.getAttribute("data-linked") === "true";
  // Whether the page was drawn with config.json unreadable: without the sign-in forms.
  var drawnConfigError = !document.querySelector('[data-f="config_error"]').hidden;
  // True while a sign-in step after the first form is on screen: a change of the link state
  // must not reload the page under it.
  var busy = false;

  // What is wrong and what to do, by the problem's cause; the server's status command says the same.
  var sentences = {
    link_refused: "Velnor refused this computer's link. Link this computer again.",
    app_trouble: "Velnor had a problem. This server tries again by itself.",
    certificate: "Velnor's certificate can't be trusted. Check this computer's date and time.",
    not_found: "Velnor's address can't be found. Check this computer's internet connection.",
    timeout: "Velnor didn't answer in time. Check this computer's internet connection.",
    no_network: "This computer has no network connection. Check its network cable or Wi-Fi.",
    unreachable: "Can't reach Velnor. Check this computer's internet connection.",
    takeover: "Another computer is using this link. This server tries again in a minute.",
    lost: "The connection to Velnor was lost. This server tries again by itself.",
    no_welcome: "Velnor answered but hasn't let this server in yet. This server keeps trying.",
    unsafe_address: "The saved connection address isn't Velnor's own. Link this computer again.",
    waiting: "Velnor hasn't answered yet. This server keeps trying."
  };

  function problemText(s) {
    return (Object.prototype.hasOwnProperty.call(sentences, s.problem_code) && sentences[s.problem_code]) ||
      s.problem || "";
  }

  // "at 2:07 pm" today, "on 5 Mar, 2:07 pm" another day: the times the server sends are written so.
  function atTime(when) {
    return (when.indexOf(",") < 0 ? "at " : "on ") + when;
  }

  function field(name) {
    return document.querySelector('[data-f="' + name + '"]');
  }

  function setText(el, text) {
    if (el && el.textContent !== text) el.textContent = text;
  }

  function setHidden(el, hidden) {
    if (el && el.hidden !== hidden) el.hidden = hidden;
  }

  // The token of the page as the server draws it now: a server restarted since this page was
  // drawn has a new one. Null when none can be had.
  function freshToken(signal) {
    return fetch("/", { cache: "no-store", credentials: "same-origin", signal: signal }).then(function (res) {
      if (!res.ok) return null;
      return res.text();
    }).then(function (html) {
      if (!html) return null;
      var meta = new DOMParser().parseFromString(html, "text/html").querySelector('meta[name="csrf"]');
      return meta ? meta.getAttribute("content") : null;
    });
  }

  function post(path, body, signal) {
    return fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": token },
      body: JSON.stringify(body || {}),
      credentials: "same-origin",
      signal: signal
    });
  }

  function send(path, body, signal) {
    return post(path, body, signal).then(function (res) {
      if (res.status !== 403) return res;
      // Refused for its token: the server restarted. Take the new one and send once more.
      return freshToken(signal).then(function (fresh) {
        if (!fresh || fresh === token) return res;
        token = fresh;
        return post(path, body, signal);
      });
    }).then(function (res) {
      if (res.status === 403) return { error: "Reload this page and try again." };
      return res.json();
    }).catch(function () {
      if (signal && signal.aborted) return { aborted: true };
      // No answer, or one that isn't the flow's JSON: either way the server can't be understood.
      return { error: "The Velnor Server on this computer isn't answering." };
    });
  }

  var linkPanel = document.getElementById("link");
  var relinkOffer = document.querySelector("[data-relink-offer]");

  var forms = {
    login: document.getElementById("f-login"),
    code: document.getElementById("f-code"),
    replace: document.getElementById("f-replace")
  };

  function showStep(step) {
    Object.keys(forms).forEach(function (name) {
      forms[name].hidden = name !== step;
    });
    busy = step !== "login";
    var first = forms[step].querySelector("input, button");
    if (first) first.focus();
  }

  // The error line, tied to the fields it is about: `fields` are the inputs marked invalid (all
  // of the form's when not given), and each is described by the line while it shows.
  function showError(form, text, fields) {
    var line = form.querySelector(".error");
    line.textContent = text;
    line.hidden = text === "";
    var bad = text === "" ? [] : (fields || Array.prototype.slice.call(form.querySelectorAll("input")));
    form.querySelectorAll("input").forEach(function (input) {
      if (bad.indexOf(input) >= 0) {
        input.setAttribute("aria-invalid", "true");
        input.setAttribute("aria-describedby", line.id);
      } else {
        input.removeAttribute("aria-invalid");
        input.removeAttribute("aria-describedby");
      }
    });
  }

  // The step being waited for, so that a cancel can let go of it.
  var waitingFor = null;

  // While a step waits for its answer (up to half a minute), the form says so and offers to cancel.
  function setWaiting(form, on) {
    form.querySelectorAll("button").forEach(function (b) {
      if (!b.hasAttribute("data-cancel")) b.disabled = on;
    });
    setHidden(form.querySelector(".waiting"), !on);
    var stop = form.querySelector("[data-while-waiting]");
    if (stop) setHidden(stop, !on);
    form.setAttribute("aria-busy", on ? "true" : "false");
  }

  // `refused` runs after an error answer is shown.
  function submit(form, path, body, done, refused) {
    var stop = new AbortController();
    waitingFor = stop;
    // A new try: the last one's error no longer holds.
    showError(form, "");
    setWaiting(form, true);
    send(path, body, stop.signal).then(function (answer) {
      if (answer.aborted) return;
      waitingFor = null;
      setWaiting(form, false);
      if (answer.error) {
        showError(form, answer.error);
        if (refused) refused();
        return;
      }
      showError(form, "");
      if (done) done();
      if (answer.step === "done") {
        location.reload();
        return;
      }
      if (answer.step === "replace") {
        setText(forms.replace.querySelector("[data-linked-to]"), answer.linked_to || "");
      }
      if (answer.step) showStep(answer.step);
    });
  }

  // On a linked page the sign-in links this computer to another clinic instead; it starts from
  // "Link to another clinic" and a cancel puts the page back as it was.
  // "Link this computer again" (Velnor refused the link, or its saved address isn't Velnor's) is
  // the same sign-in, said as what it is: the same clinic again.
  var relinkAgain = document.querySelector("[data-relink-again]");
  if (relinkOffer) {
    var startRelink = function (again) {
      forms.login.querySelectorAll("[data-lead]").forEach(function (lead) {
        setHidden(lead, lead.getAttribute("data-lead") !== (again ? "again" : "other"));
      });
      setHidden(relinkOffer, true);
      setHidden(linkPanel, false);
      showStep("login");
    };
    relinkOffer.querySelector("[data-relink]").addEventListener("click", function () { startRelink(false); });
    relinkAgain.addEventListener("click", function () { startRelink(true); });
  }

  // Drawn without the sign-in while linked and config.json can't be read: the link in memory isn't
  // replaced from here, since the file may hold another one.
  if (forms.login) {
    forms.login.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var email = forms.login.elements.email;
      var password = forms.login.elements.password;
      if (email.value === "" || password.value === "") {
        showError(forms.login, "Enter your email and password.", [email, password].filter(function (f) {
          return f.value === "";
        }));
        (email.value === "" ? email : password).focus();
        return;
      }
      var body = { email: email.value, password: password.value };
      if (drawnLinked) body.relink = "true";
      submit(forms.login, "/api/login", body, function () {
        password.value = "";
      });
    });

    forms.code.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var code = forms.code.elements.code;
      if (code.value === "") {
        showError(forms.code, "Enter the code.", [code]);
        code.focus();
        return;
      }
      submit(forms.code, "/api/code", { code: code.value }, function () {
        code.value = "";
      }, function () {
        // The next code is typed over the wrong one, not after it.
        code.focus();
        code.select();
      });
    });

    forms.replace.addEventListener("submit", function (ev) {
      ev.preventDefault();
      submit(forms.replace, "/api/replace", {});
    });

    document.querySelectorAll("[data-cancel]").forEach(function (button) {
      button.addEventListener("click", function () {
        if (waitingFor) waitingFor.abort();
        waitingFor = null;
        Object.keys(forms).forEach(function (name) { setWaiting(forms[name], false); });
        send("/api/cancel", {});
        forms.code.elements.code.value = "";
        showError(forms.login, "");
        showError(forms.code, "");
        showError(forms.replace, "");
        showStep("login");
        if (relinkOffer) {
          forms.login.elements.password.value = "";
          setHidden(linkPanel, true);
          setHidden(relinkOffer, false);
          (relinkAgain.hidden ? relinkOffer.querySelector("[data-relink]") : relinkAgain).focus();
        }
      });
    });
  }

  var months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

  // A time as the server writes them: "2:07 pm" today, "5 Mar, 2:07 pm" another day.
  function humanTime(d, now) {
    var h = d.getHours() % 12 === 0 ? 12 : d.getHours() % 12;
    var m = d.getMinutes();
    var clock = h + ":" + (m < 10 ? "0" : "") + m + " " + (d.getHours() < 12 ? "am" : "pm");
    if (d.toDateString() === now.toDateString()) return clock;
    var day = d.getDate() + " " + months[d.getMonth()];
    if (d.getFullYear() !== now.getFullYear()) day += " " + d.getFullYear();
    return day + ", " + clock;
  }

  // After this many polls in a row without an answer the page says the server isn't answering,
  // in place of the connection line, which would otherwise go on showing its last state.
  var failsToShow = 2;
  var fails = 0;
  var downSince = null;
  var down = document.querySelector("[data-down]");

  // While the server doesn't answer, what it last said is out of date (the connection, the
  // database and its backups) and nothing can be sent: those lines go and the controls rest.
  function showDown(isDown) {
    var stale = [field("state"), field("problem"), field("last_error_at"), field("alerts")]
      .concat(Array.prototype.slice.call(document.querySelectorAll("[data-live]")));
    if (isDown) {
      setText(down.querySelector("[data-down-text]"),
        "The Velnor Server on this computer isn't answering (since " + humanTime(downSince, new Date()) + ").");
      stale.forEach(function (el) { if (el) el.setAttribute("data-down-hides", ""); });
      document.querySelectorAll("main button, main input").forEach(function (el) {
        if (el.disabled) return;
        el.disabled = true;
        el.setAttribute("data-down-disabled", "");
      });
    } else {
      stale.forEach(function (el) { if (el) el.removeAttribute("data-down-hides"); });
      document.querySelectorAll("[data-down-disabled]").forEach(function (el) {
        el.disabled = false;
        el.removeAttribute("data-down-disabled");
      });
    }
    setHidden(down, !isDown);
  }

  function drawBackups(list) {
    var el = field("backups");
    var drawn = JSON.stringify(list);
    if (el.getAttribute("data-drawn") === drawn) return;
    el.setAttribute("data-drawn", drawn);
    el.textContent = "";
    if (list.length === 0) {
      var none = document.createElement("li");
      none.className = "muted";
      none.textContent = "None yet";
      el.appendChild(none);
      return;
    }
    list.forEach(function (b) {
      var item = document.createElement("li");
      item.appendChild(document.createTextNode(b.when + " "));
      var size = document.createElement("span");
      size.className = "muted";
      size.textContent = b.size;
      item.appendChild(size);
      el.appendChild(item);
    });
  }

  function update(s) {
    if ((s.linked !== drawnLinked || !!s.config_error !== drawnConfigError) && !busy) {
      location.reload();
      return false;
    }
    if (s.linked) {
      setText(field("clinic"), s.clinic);
      setText(field("state_text"), s.state_text);
      var state = field("state");
      if (state) {
        var cls = "state " + s.state;
        if (state.className !== cls) state.className = cls;
      }
      var problem = field("problem");
      var shown = problemText(s);
      setText(problem, shown);
      setHidden(problem, !shown);
      if (relinkAgain) {
        setHidden(relinkAgain, !(s.state === "offline" &&
          (s.problem_code === "link_refused" || s.problem_code === "unsafe_address")));
      }
      var lastError = field("last_error_at");
      setText(lastError, s.last_error_at ? "The last attempt failed " + atTime(s.last_error_at) + "." : "");
      setHidden(lastError, !s.last_error_at);
    }
    setText(field("db_size"), s.db_size);
    var backupError = field("backup_error");
    setText(backupError, s.backup_error ? "Last backup failed: " + s.backup_error : "");
    setHidden(backupError, !s.backup_error);
    var backupErrorAt = field("backup_error_at");
    setText(backupErrorAt, s.backup_error && s.backup_error_at ? "It failed " + atTime(s.backup_error_at) + "." : "");
    setHidden(backupErrorAt, !(s.backup_error && s.backup_error_at));
    var copyFolder = field("copy_folder");
    // The copy folder's line by its state, the folder itself kept in its own span to be selected.
    var copyBefore = { copied: "Copied to ", none_yet: "Each backup is copied to " }[s.copy_state] || "";
    var copyAfter = { copied: " too", none_yet: " too; none has been yet." }[s.copy_state] || "";
    if (copyFolder) {
      setText(copyFolder.querySelector("[data-copy-before]"), copyBefore);
      setText(copyFolder.querySelector(".path"), s.copy_folder || "");
      setText(copyFolder.querySelector("[data-copy-after]"), copyAfter);
      setHidden(copyFolder, !copyBefore);
    }
    var copyErrorText = s.copy_error ? "Last copy to " + s.copy_folder + " failed: " + s.copy_error +
      (s.copy_error_at ? ", " + atTime(s.copy_error_at) : "") + "." : "";
    var copyError = field("copy_error");
    setText(copyError, copyErrorText);
    setHidden(copyError, !s.copy_error);
    var continuous = field("continuous");
    setText(continuous, s.continuous || "");
    if (continuous) continuous.className = s.continuous_state === "failing" ? "problem" : "";
    setHidden(field("continuous_row"), !s.continuous);
    // Backup and copy failures, and records that can't be written or are damaged above all, go on
    // the first panel too.
    var backupAlertText = s.backup_error ? "Last backup failed: " + s.backup_error +
      (s.backup_error_at ? (/\.$/.test(s.backup_error) ? " " : ". ") + "It failed " + atTime(s.backup_error_at) + "." : "") : "";
    var alertLines = [[field("records_error"), s.records_error || ""], [field("records_damage"), s.records_damage || ""],
      [field("backup_alert"), backupAlertText],
      [field("copy_alert"), copyErrorText]];
    alertLines.forEach(function (line) {
      setText(line[0], line[1]);
      setHidden(line[0], !line[1]);
    });
    setHidden(field("alerts"), !alertLines.some(function (line) { return line[1]; }));
    drawBackups(s.backups || []);
    return true;
  }

  function poll() {
    // A server that takes the connection and never answers counts as not answering too.
    var stop = new AbortController();
    var limit = setTimeout(function () { stop.abort(); }, 3000);
    fetch("/status.json", { cache: "no-store", signal: stop.signal }).then(function (res) {
      if (!res.ok) throw new Error("status " + res.status);
      return res.json();
    }).then(function (s) {
      clearTimeout(limit);
      fails = 0;
      showDown(false);
      if (update(s)) setTimeout(poll, 3000);
    }, function () {
      clearTimeout(limit);
      if (fails === 0) downSince = new Date();
      fails++;
      if (fails >= failsToShow) showDown(true);
      setTimeout(poll, 3000);
    });
  }

  setTimeout(poll, 3000);
});
